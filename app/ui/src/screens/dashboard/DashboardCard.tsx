import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

export function DashboardCard({ icon: Icon, title, badge, children }: {
  icon: LucideIcon;
  title: string;
  badge?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="dashboard-card">
      <div className="dashboard-card-header">
        <h2 className="dashboard-card-title">
          <span className="dashboard-card-title-icon"><Icon size={16} /></span>
          {title}
        </h2>
        {badge}
      </div>
      {children}
    </section>
  );
}
